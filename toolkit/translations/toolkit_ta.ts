<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ta">
<context>
    <name>MainMenu</name>
    <message>
        <source>Quit</source>
        <translation>வெளியேறு</translation>
    </message>
</context>
</TS>
